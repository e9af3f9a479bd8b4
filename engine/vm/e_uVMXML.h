// Machine description files of virtual machines (VirtualBox ".vbox", Parallels
// "DiskDescriptor.xml" and "Snapshots.xml"): loaded as XML documents with a size cap and without
// any document type, entity or external file, and the date-time forms they use.
#pragma once

#include "e_uTypes.h"

#include <pugixml.hpp>

#include <cstdint>
#include <string>

// Machine files are small; a larger file is not loaded at all.
constexpr int64_t cMaxVMXMLBytes = int64_t(16) << 20;

// Loads a regular host file of at most cMaxVMXMLBytes into ADocument; False when it is missing,
// not a regular file, too large or not well-formed XML. Entity references are left as they are
// written (no document type is read), so no text can grow beyond the file.
bool LoadVMXMLFile(const std::string& APath, pugi::xml_document& ADocument);
// An XML Schema date-time ("2024-03-01T14:05:09Z", an offset such as "+02:00", fractions of a
// second) as local time; a value without a zone counts as local time already.
bool XMLSchemaToLocalTime(const std::string& AText, TDateTime& AResult);
// The fixed form "yyyy-MM-dd hh:mm:ss" (a date, one blank, a time), taken as it stands.
bool FixedFormToDateTime(const std::string& AText, TDateTime& AResult);
// The text of the first child element named AName (empty when there is none).
std::string VMXMLChildText(const pugi::xml_node& ANode, const char* AName);

// Visits every element below ARoot in document order (parents before their children), without
// recursion, so that no nesting depth can exhaust the stack.
template <class TVisit>
void WalkVMXMLElements(const pugi::xml_node& ARoot, TVisit AVisit)
{
    pugi::xml_node Node = ARoot.first_child();
    while (Node) {
        if (Node.type() == pugi::node_element)
            AVisit(Node);
        if (Node.first_child()) {
            Node = Node.first_child();
            continue;
        }
        while (Node && Node != ARoot && !Node.next_sibling())
            Node = Node.parent();
        if (!Node || Node == ARoot)
            break;
        Node = Node.next_sibling();
    }
}

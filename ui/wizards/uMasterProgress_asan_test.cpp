// The progress page's tests once more, with the page itself built with AddressSanitizer (see
// CMakeLists.txt): a receiver that reached a page after it was freed would stop the run with the
// sanitizer's report instead of passing by chance. Here they are named TMasterProgressAsanTest.
#define TMasterProgressTest TMasterProgressAsanTest
#include "uMasterProgress_test.cpp"

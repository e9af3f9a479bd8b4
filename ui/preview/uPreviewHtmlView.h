// A read-only view of untrusted markup from recovered files: it never loads anything from the
// network or the disk (pictures come only from the map its user fills), and links go to the
// foundation's opener, which hands only web and mail addresses to the desktop.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QTextBrowser>
#include <QUrl>

#include <functional>
#include <string>

class TPreviewHtmlDocument;

class TPreviewHtmlView : public QTextBrowser
{
    Q_OBJECT

public:
    explicit TPreviewHtmlView(QWidget* AParent = nullptr);
    ~TPreviewHtmlView() override;

    void SetHtml(const QString& AHtml);
    // The resources the view may show, by their name in the markup (a mail's "cid:" parts).
    QMap<QString, QByteArray> Resources;
    // Every resource the view asked for, answered or not (for tests).
    QList<QUrl> Asked;
    // Where link clicks go; the foundation's opener while unset.
    std::function<void(const std::string& AURL)> OnOpenURL;

    QVariant loadResource(int AType, const QUrl& AName) override;

private:
    TPreviewHtmlDocument* FDocument = nullptr;
    void LinkClicked(const QUrl& AUrl);
};

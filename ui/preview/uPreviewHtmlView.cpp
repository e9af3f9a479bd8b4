#include "uPreviewHtmlView.h"

#include "uFunctions.h"

#include <QImage>
#include <QTextDocument>

TPreviewHtmlView::TPreviewHtmlView(QWidget* AParent) : QTextBrowser(AParent)
{
    setReadOnly(true);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setSearchPaths({});
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& AUrl) { LinkClicked(AUrl); });
}

void TPreviewHtmlView::SetHtml(const QString& AHtml)
{
    Asked.clear();
    document()->setBaseUrl(QUrl());
    setHtml(AHtml);
}

QVariant TPreviewHtmlView::loadResource(int AType, const QUrl& AName)
{
    Asked.append(AName);
    const auto Found = Resources.constFind(AName.toString());
    if (Found == Resources.constEnd())
        return QVariant();
    if (AType == QTextDocument::ImageResource) {
        QImage Image;
        if (Image.loadFromData(Found.value()))
            return Image;
        return QVariant();
    }
    return Found.value();
}

void TPreviewHtmlView::LinkClicked(const QUrl& AUrl)
{
    OpenURL(AUrl.toString().toStdString());
}

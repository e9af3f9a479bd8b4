#include "uPreviewHtmlView.h"

#include "uFunctions.h"

#include <QImage>
#include <QTextDocument>

// The document asks its view and nothing else: QTextDocument would otherwise read local files
// (and data: addresses) by itself when the view answers nothing.
class TPreviewHtmlDocument : public QTextDocument
{
public:
    explicit TPreviewHtmlDocument(TPreviewHtmlView* AView) : QTextDocument(AView), FView(AView) {}
    // The view is going: nothing is asked of it any more.
    void Detach() { FView = nullptr; }

protected:
    QVariant loadResource(int AType, const QUrl& AName) override
    {
        return FView != nullptr ? FView->loadResource(AType, AName) : QVariant();
    }

private:
    TPreviewHtmlView* FView;
};

TPreviewHtmlView::TPreviewHtmlView(QWidget* AParent) : QTextBrowser(AParent)
{
    FDocument = new TPreviewHtmlDocument(this);
    setDocument(FDocument);
    setReadOnly(true);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setSearchPaths({});
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& AUrl) { LinkClicked(AUrl); });
}

TPreviewHtmlView::~TPreviewHtmlView()
{
    FDocument->Detach();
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
    const std::string URL = AUrl.toString().toStdString();
    if (OnOpenURL)
        OnOpenURL(URL);
    else
        OpenURL(URL);
}

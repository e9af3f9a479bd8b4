// The disk range picker of the disk tools: a frame that chooses a whole drive or a part of it
// given as a start and a size in sectors, bytes, KB, MB, GB or TB, over a painted bar with two
// handles that shows and drags the chosen part. Callers give the drive's size in bytes and its
// bytes per sector and read back a first sector and a sector count, both within the drive.
#pragma once

#include "uDiskRange.h"

#include <QLineEdit>
#include <QString>
#include <QWidget>

#include <cstdint>

class QComboBox;
class QLabel;
class QRadioButton;

// The range bar: the track, the chosen part in the accent colour between two handles, and the
// texts under its two ends. Values are fractions of the drive.
class TDiskSize : public QWidget
{
    Q_OBJECT

public:
    static constexpr QRgb cActiveColor = 0xFF0078D7;
    static constexpr QRgb cTrackColor = 0xFFDCDCDC;
    static constexpr QRgb cLabelColor = 0xFF6D6D6D;
    static constexpr int cHandleWidth = 10;
    static constexpr int cHandleHeight = 24;
    static constexpr int cLabelHeight = 16;
    static constexpr double cTrackTop = 10.5;
    static constexpr double cTrackHeight = 3;

    explicit TDiskSize(QWidget* AOwner = nullptr);

    double ValueFrom() const { return FValues.From; }
    // The end stays where it was; no event.
    void SetValueFrom(double AValue);
    double ValueSize() const { return FValues.Size; }
    // The start moves back when the size does not fit after it; no event.
    void SetValueSize(double AValue);
    QString TextFrom() const { return FTextFrom; }
    void SetTextFrom(const QString& AValue);
    QString TextTo() const { return FTextTo; }
    void SetTextTo(const QString& AValue);

    // Where the handles are now, in the bar's coordinates.
    QRectF ButtonFromRect() const;
    QRectF ButtonToRect() const;
    // The colour of the chosen part: the accent while the bar is enabled, the track's otherwise.
    QColor ActiveColor() const;
    QSize sizeHint() const override;

signals:
    // A handle was dragged (raised on every move of the pointer that drags one).
    void OnChanged(QObject* Sender);

protected:
    void paintEvent(QPaintEvent* AEvent) override;
    void mousePressEvent(QMouseEvent* AEvent) override;
    void mouseMoveEvent(QMouseEvent* AEvent) override;
    void mouseReleaseEvent(QMouseEvent* AEvent) override;
    void resizeEvent(QResizeEvent* AEvent) override;
    void changeEvent(QEvent* AEvent) override;

private:
    enum THandle
    {
        hNone,
        hFrom,
        hTo
    };
    TBarGeometry Geometry() const;
    THandle HandleAt(const QPointF& APoint) const;
    void PlaceHandles();

    TRangeBarValues FValues;
    QString FTextFrom = QStringLiteral("0");
    QString FTextTo;
    double FButtonFromX = 0;
    double FButtonToX = 0;
    THandle FPressed = hNone;
    double FButtonX = 0;
    double FMouseX = 0;
};

// The number edits of the picker: a typed character passes only when it is a digit or a
// separator of the user's number format (paste is not filtered); leaving the edit is reported.
class TDiskSizeEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit TDiskSizeEdit(QWidget* AParent = nullptr);

signals:
    void Exited();

protected:
    void keyPressEvent(QKeyEvent* AEvent) override;
    void focusOutEvent(QFocusEvent* AEvent) override;
};

class TfrmDiskSize : public QWidget
{
    Q_OBJECT

public:
    using TSizeUnit = ::TSizeUnit;

    static constexpr int cWidth = 368;
    static constexpr int cHeight = 156;
    static constexpr int cBarTop = 116;

    explicit TfrmDiskSize(QWidget* AOwner = nullptr);
    ~TfrmDiskSize() override;

    // Puts the language texts in place, chooses the whole drive or a part as asked and the first
    // unit; raises nothing.
    void PrepareInfo(bool AFullData = true);

    // The drive's size in bytes.
    int64_t DiskSize() const { return FDiskSize; }
    void SetDiskSize(int64_t AValue);
    int32_t BytesPerSector() const { return FBytesPerSector; }
    void SetBytesPerSector(int32_t AValue);
    // 0 for the whole drive; else the typed start in sectors, no further than the drive's end.
    int64_t FirstSector() const;
    // Moves the bar's start (its end stays) and rewrites the edits; raises nothing.
    void SetFirstSector(int64_t AValue);
    // The whole drive in sectors; else the typed size, no more than remains after the start.
    int64_t SectorsCount() const;
    // Sets the bar's size (the start moves back when it does not fit) and rewrites the edits.
    void SetSectorsCount(int64_t AValue);
    bool FullData() const;
    void SetFullData(bool AValue);

    TSizeUnit SizeUnit() const { return FSizeUnit; }
    // The separators typed numbers are read with: those of the user's number format.
    static TNumberFormat NumberFormat();

    QComboBox* cmbUnits;
    TDiskSizeEdit* edSize;
    TDiskSizeEdit* edStart;
    QLabel* lblSize;
    QLabel* lblStart;
    QRadioButton* rbFullData;
    QRadioButton* rbPartialContent;
    TDiskSize* DiskSizeObject() const { return FDiskSizeObject; }

signals:
    // The user changed the choice: a radio button, a number typed into an edit, a handle dragged.
    // Unit changes, leaving an edit and property writes raise nothing; callers read the range
    // again after writing it.
    void OnChanged(QObject* Sender);

protected:
    void resizeEvent(QResizeEvent* AEvent) override;

private:
    void rbChange();
    void cmbUnitsChange();
    void edStartChangeTracking();
    void edSizeChangeTracking();
    void edExit();
    void DiskSizeObjectChanged();
    void TakeUnit();
    void RefreshTexts();
    void UpdateEnabled();
    bool HasDrive() const;
    TDiskRangeInput RangeInput() const;

    TDiskSize* FDiskSizeObject;
    bool FUpdating = false;
    int64_t FDiskSize = 0;
    int32_t FBytesPerSector = 512;
    int64_t FDiskMultiplier = 512;
    TSizeUnit FSizeUnit = suSectors;
};

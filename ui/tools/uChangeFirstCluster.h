// The "Beginning of file" dialog: the candidate first clusters of a deleted FAT32 file whose
// recorded first cluster lost its high word, each shown with the bytes it would give the file.
// Picking one writes it into the file's record at once; Cancel puts the old one back.
#pragma once

#include "e_uTypes.h"

#include <QDialog>

#include <cstdint>

class QCheckBox;
class QLabel;
class QListWidget;
class QPushButton;
class QTableWidget;

class TfChangeFirstCluster : public QDialog
{
public:
    explicit TfChangeFirstCluster(QWidget* AOwner);

    void SetChangeFile(PFile AValue);
    // Shows the recovery choices (Save All and "Don't show in this session").
    void SetDontShow(bool AValue);
    // Every change of the first cluster is announced through OnFirstClusterChanged.
    void SetChangePreview(bool AValue) { FChangePreview = AValue; }
    // The two cells of grid row ARow.
    QString GetHexRow(int32_t ARow) const;
    QString GetTextRow(int32_t ARow) const;

    QListWidget* lbClusters = nullptr;
    QLabel* lblFileBeginning = nullptr;
    QLabel* lblFileContent = nullptr;
    QTableWidget* sgData = nullptr;
    QWidget* laDontShow = nullptr;
    QCheckBox* cbDontShow = nullptr;
    QPushButton* btnHelp = nullptr;
    QPushButton* btnSaveAll = nullptr;
    QPushButton* btnNext = nullptr;
    QPushButton* btnCancel = nullptr;

protected:
    void done(int AResult) override;
    void showEvent(QShowEvent* AEvent) override;

private:
    void FormCreate();
    void ChangeLanguage();
    void lbClustersChange();
    void SetFirstCluster(int64_t ACluster);

    PFile FChangeFile = nullptr;
    int64_t FFirstCluster = 0;
    bool FChangePreview = false;
    TBytes FFileData;
    bool FFilling = false;
};

// The command is offered for the found file: a deleted FAT32 file with more than one candidate.
bool CanChangeFirstCluster(int32_t AFileIndex);
// The modal result: 1 OK, 14 Save All, 2 Cancel. While the dialog is open, or with ADontShow once
// the user chose not to see it again in this run, the last result comes back without a dialog.
int32_t ShowChangeFirstCluster(PFile AFile, bool ADontShow, bool AChangePreview);
// The don't-show flag and the last result back to their start values.
void ResetChangeFirstCluster();

// Choices that carry engine values (RAID types, block orders and sizes, sector and cluster
// sizes): each item holds its value and is read by value, never by its text. Headings and
// separator lines are items that cannot be chosen.
#pragma once

#include "e_uRaid.h"

#include <QString>

#include <cstdint>

class QComboBox;
class TComboBox;

// Appends an item that carries AValue.
void AddComboValue(TComboBox* ACombo, const QString& AText, int64_t AValue);
// The value of the chosen item; ADefault while none is chosen.
int64_t ComboValue(const QComboBox* ACombo, int64_t ADefault);
// Chooses the first item with that value: False (the choice unchanged) when there is none.
bool SelectComboValue(QComboBox* ACombo, int64_t AValue);
// Fills the choice with the items of the engine's block-order list (items of value -1 are
// headings or separators and cannot be chosen) and chooses its item.
void FillComboItems(TComboBox* ACombo, const TRaid::TBlockOrderItems& AItems);

// The preview as the main window's service: the pane over the preview frame, the request
// holder's queue and pauses, and the full-screen window.
#pragma once

#include "uServices.h"

// The service bound by the program; it makes the global request holder when first used.
TPreviewService& EnginePreviewService();
// Frees the global request holder (its worker is stopped and joined first).
void FreeEnginePreview();

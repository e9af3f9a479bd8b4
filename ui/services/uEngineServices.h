// The services bound to the engine's singletons: the drive list and the found-file list of the
// drive and file model with its folder model, and the RAID texts and tests; the disk tools and the
// analysis wizards are bound (windows not built yet answer neutrally), and so are the analysis and
// the analysis-state files; the services of the subsystems not built yet stay unbound.
#pragma once

#include "uServices.h"

// Binds the engine's services into Services, and unbinds them again.
void BindEngineServices();
void UnbindEngineServices();

// The engine's start and end: its singletons and readers created in start-up order, with the
// hooks through which the layers reach each other, and freed in the reverse order.
#pragma once

void CreateEngine();
void FreeEngine();

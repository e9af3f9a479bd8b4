// The services the main window is created with.
#include "uServices.h"

TServices Services;

void ResetServices()
{
    Services = TServices();
}

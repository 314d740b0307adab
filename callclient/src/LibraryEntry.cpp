// libmorvandel.so: the API itself comes whole from morvandel_core.
#include "morvandel/Morvandel.h"

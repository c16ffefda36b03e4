#include "app/tavrik_update.h"

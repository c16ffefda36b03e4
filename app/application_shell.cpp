#include "app/application_shell.h"

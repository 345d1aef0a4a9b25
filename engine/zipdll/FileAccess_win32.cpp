// Access lists on Windows: an archive keeps what its folder gives every new
// file.
#include "FileAccess.h"

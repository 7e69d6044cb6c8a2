#include "support/velora.h"
VELORA_MODULE(m) {}

#include "support/velora.h"
using namespace velora;
VELORA_MODULE(m) {}

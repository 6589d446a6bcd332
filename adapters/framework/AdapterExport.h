// The adapter framework's export marker: the utility library's one.
#pragma once

#include "KalmoraExport.h"

#define KALMORA_ADAPTER_EXPORT KALMORA_EXPORT

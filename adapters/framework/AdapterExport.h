// Marks a symbol that an adapter library may export. Everything is built with hidden
// visibility, and a version script can only export what is visible here.
#pragma once

#define KALMORA_ADAPTER_EXPORT __attribute__((visibility("default")))

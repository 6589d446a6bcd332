// Marks a symbol that an adapter library may export. Everything is built with hidden
// visibility, and an adapter's version script can only export what is visible here.
#pragma once

#define KALMORA_EXPORT __attribute__((visibility("default")))

// System-wide id of the calling thread, printed in every log line.
#pragma once

unsigned long kalmoraThreadId();

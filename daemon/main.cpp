// The service daemon BankRendwickKalmora.
#include "Kalmora.h"

int main() {
    return KalmoraMain();
}

// TAC request formatter: keyed values of a request text into the fixed-width request of
// their processing code, checked against the format table.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "AdapterExport.h"

namespace Kv {
namespace WebATM {

// The values of a request text in key order (text order without key separators).
KALMORA_ADAPTER_EXPORT std::vector<std::string> ParseTacRequestData(std::string_view text,
                                                                    std::string_view delimiters,
                                                                    std::string_view keySeparators);
// 0 with the request text in out; 5005 for values that match no layout (out unchanged).
KALMORA_ADAPTER_EXPORT int GetTacRequestApdu(std::string& out, const std::vector<std::string>& values,
                                             int unused);

}  // namespace WebATM
}  // namespace Kv

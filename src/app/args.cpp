/*
 * Builds the texts for arguments that fail to decode: one wraps a detail with its key and command,
 * the other names a JSON value by its kind, with the value itself for booleans, numbers and
 * strings.
 */
#include "app/args.h"

namespace app {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(detail);
  return out;
}

std::string describe_json(const util::Json& value) {
  switch (value.type()) {
    case util::Json::value_t::null: return "null";
    case util::Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case util::Json::value_t::number_integer:
    case util::Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case util::Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // The dump keeps the quotes, so the text "10" reads differently from the integer 10.
    case util::Json::value_t::string: return "string " + util::json_dump(value);
    case util::Json::value_t::array: return "a sequence";
    case util::Json::value_t::object: return "a map";
    default: return "an unexpected value";
  }
}

}  // namespace app

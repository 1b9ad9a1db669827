// The tool's texts as the widgets take them.
#pragma once

#include <QString>
#include <string>
#include <string_view>

#include "context/string_table.h"

namespace k4::app {

inline QString Qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A text of the string table.
inline QString Text(int id) { return Qs(LoadString(id)); }

}  // namespace k4::app

// Records in fmt placeholders: fmt::format("{}", release) writes release.String().
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "model/fwd.h"

namespace launcher::model {

// Off by default, so the formatter below applies only to types listed here. The match is exact:
// File needs its own entry although its base EntityTrait has one.
template <class T>
inline constexpr bool kHasTextForm = false;

#define LAUNCHER_MODEL_TEXT_FORM(T) \
    template <>                     \
    inline constexpr bool kHasTextForm<T> = true;
// Forward declarations are enough for these entries; the full record type is needed only where one
// is formatted.
LAUNCHER_MODEL_TEXT_FORM(Identifier)
LAUNCHER_MODEL_TEXT_FORM(Timestamps)
LAUNCHER_MODEL_TEXT_FORM(EntityTrait)
LAUNCHER_MODEL_TEXT_FORM(Entity)
LAUNCHER_MODEL_TEXT_FORM(AppV2)
LAUNCHER_MODEL_TEXT_FORM(ReleaseV2)
LAUNCHER_MODEL_TEXT_FORM(LauncherV2)
LAUNCHER_MODEL_TEXT_FORM(SDK)
LAUNCHER_MODEL_TEXT_FORM(File)
LAUNCHER_MODEL_TEXT_FORM(User)
LAUNCHER_MODEL_TEXT_FORM(Persona)
LAUNCHER_MODEL_TEXT_FORM(Presence)
LAUNCHER_MODEL_TEXT_FORM(Accessible)
LAUNCHER_MODEL_TEXT_FORM(Link)
LAUNCHER_MODEL_TEXT_FORM(Property)
LAUNCHER_MODEL_TEXT_FORM(Likable)
LAUNCHER_MODEL_TEXT_FORM(Comment)
LAUNCHER_MODEL_TEXT_FORM(AccessibleBatch)
LAUNCHER_MODEL_TEXT_FORM(AppV2Batch)
LAUNCHER_MODEL_TEXT_FORM(CommentBatch)
LAUNCHER_MODEL_TEXT_FORM(FileBatch)
LAUNCHER_MODEL_TEXT_FORM(LikableBatch)
LAUNCHER_MODEL_TEXT_FORM(LinkBatch)
LAUNCHER_MODEL_TEXT_FORM(PropertyBatch)
LAUNCHER_MODEL_TEXT_FORM(ReleaseV2Batch)
#undef LAUNCHER_MODEL_TEXT_FORM

}  // namespace launcher::model

// The constraint keeps this partial specialization away from other types, which keep the
// formatters fmt has for them.
template <class T>
    requires launcher::model::kHasTextForm<T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view> {
    // Parsing is inherited from the string_view formatter, so width and alignment apply to the
    // record's whole text: "{:>20}" pads it on the left to 20 columns.
    template <class FormatContext>
    auto format(const T& record, FormatContext& ctx) const {
        // The named string keeps the text alive while the view into it is written out.
        const std::string text = record.String();
        return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
    }
};

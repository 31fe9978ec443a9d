// The accessibility tree of a front window, flattened in pre-order.
//
// Walk (what observe reports) and ElementAt (what the element actions address) number elements
// the same way: the window is 0, then each element's children in order, with one children rule
// and elements deeper than kMaxDepth left out. Only Walk stops at kMaxNodes, so an index from
// observe names the same element in a later action while the window is unchanged, and a larger
// index still reaches the element an uncapped walk would number so.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ax.h"
#include "codes.h"
#include "front_window.h"

namespace tactile {

inline constexpr int kMaxDepth = 24;
inline constexpr std::size_t kMaxNodes = 500;
inline constexpr std::size_t kMaxTextUnits = 500;

// The attribute as text: strings unchanged, numbers in their shortest decimal form ("1", "0.5"),
// booleans "true" / "false"; absent for an error, no value or another type. Cut to its first
// kMaxTextUnits UTF-16 code units (a cut inside a surrogate pair drops the high half too).
std::optional<std::u16string> StringAttr(platform::Desktop& desktop, platform::Element element,
                                         const std::string& attribute);

// The element's children: "AXChildren", else "AXVisibleChildren", else "AXContents" (an array, or
// one element made into a one-entry array); the first non-empty one wins. A value of type kNone
// when there are none.
AxValue ChildrenOf(platform::Desktop& desktop, platform::Element element);

// True for text fields, text areas and combo boxes, else when "AXValue" is settable.
bool IsEditable(platform::Desktop& desktop, platform::Element element, std::u16string_view role);

// Adds "x", "y" (position scaled by the front window's scale and converted into window-frame
// space; only when the window has a frame),
// "width" and "height" (scaled, when greater than 0) to `node`; nothing when the position is
// unreadable.
void AddFrame(platform::Desktop& desktop, platform::Element element, const FrontWindow& front,
              nlohmann::json& node);

// Appends the node of `element` and of its descendants to `nodes` (a JSON array), numbering them
// from `counter`, until kMaxNodes nodes are there.
void Walk(platform::Desktop& desktop, platform::Element element, const FrontWindow& front,
          int depth, std::int64_t& counter, nlohmann::json& nodes);

// The element numbered `target` in the walk from `element` (numbered `counter`), or none.
AxElement ElementAt(platform::Desktop& desktop, platform::Element element, int depth,
                    std::int64_t& counter, std::int64_t target);

// A front window and one of its elements. The element is released before the window.
struct Resolved {
  FrontWindow front;
  AxElement element;
};

// OpenFront, then the element with `index`; ELEMENT_NOT_FOUND when there is none.
Result<Resolved> Resolve(platform::Desktop& desktop, const std::optional<std::string>& bundle_id,
                         std::int32_t index);

}  // namespace tactile

// Encodings whose steps are not built yet: Tight (7) and the cursor, display
// and user pseudo-encodings (-239, 1101, 1102, 1104, 1105). Their rectangle
// header checks run in decoder.cpp; the entries below refuse the rectangle
// until the steps exist. Replace an entry (and add its state to
// decoder_state.hpp) to bring an encoding in.

#include "decoder/steps.hpp"

namespace rfb_protocol::decoder::detail {

namespace {
StepResult unsupported(std::int32_t enc) {
    ProtocolError e = ProtocolError::of(ProtocolErrorKind::UnsupportedEncoding);
    e.code = enc;
    return runtime::Err{e};
}
}  // namespace

StepResult begin_tight(Step&, Rect) {
    return unsupported(encoding::kTight);
}
StepResult begin_rich_cursor(Step&, Rect, std::uint64_t) {
    return unsupported(encoding::kRichCursor);
}
StepResult begin_apple_cursor(Step&, Rect) {
    return unsupported(encoding::kAppleCursor);
}
StepResult begin_display_info(Step&, Rect, bool version2) {
    return unsupported(version2 ? encoding::kAppleDisplayInfo2 : encoding::kAppleDisplayInfo);
}
StepResult begin_user_info(Step&, Rect) {
    return unsupported(encoding::kAppleUserInfo);
}

}  // namespace rfb_protocol::decoder::detail

// QR codes as PNG pictures, for authenticator enrolment.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform::image {

// The text as a QR code at error-correction level H in byte mode (smallest version that holds
// it), drawn as a 1-bit greyscale PNG with `modulePixels` pixels per module and a quiet zone of
// `quietModules` modules on each side. The encoder's message on failure.
std::expected<std::string, std::string> RenderQrPng(std::string_view text, int modulePixels = 8,
                                                    int quietModules = 4);

}  // namespace platform::image

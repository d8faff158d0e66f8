#pragma once
// The end-to-end tests keep what the window showed, 800 pixels wide, for a
// person to look at.

#include <gtest/gtest.h>

#include <QImage>
#include <QString>
#include <filesystem>
#include <string>

#include "test_support/screen.hpp"

namespace vellicast::testing {

inline void save_screenshot(const test_support::ScreenImage& image, const std::string& name) {
    const QImage whole(image.bgrx.data(), int(image.width), int(image.height), int(image.width) * 4,
                       QImage::Format_RGB32);
    std::filesystem::create_directories(VELLICAST_E2E_SCREENSHOT_DIR);
    const std::string path = std::string(VELLICAST_E2E_SCREENSHOT_DIR) + "/" + name + ".png";
    EXPECT_TRUE(
        whole.scaledToWidth(800, Qt::SmoothTransformation).save(QString::fromStdString(path)))
        << path;
}

}  // namespace vellicast::testing

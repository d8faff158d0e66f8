// The program's window seen and driven from outside, as a person drives it
// (xdotool on the program's display): colours and boxes in its screen, the
// sign-in and certificate cards, and whether it shows a server's screen.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/helpers.hpp"
#include "support/program.hpp"
#include "test_support/screen.hpp"

namespace vellicast::testing {

struct Rgb {
    int r = 0, g = 0, b = 0;
};

Rgb pixel(const test_support::ScreenImage& image, int x, int y);
bool near(Rgb a, Rgb b, int tolerance);

struct Box {
    int left = 0, top = 0, right = -1, bottom = -1;  // inclusive
    int width() const { return right - left + 1; }
    int height() const { return bottom - top + 1; }
    int x() const { return (left + right) / 2; }
    int y() const { return (top + bottom) / 2; }
    bool operator==(const Box&) const = default;
};

// Where pixels of one colour lie in `image` in the rows from `top` to
// `bottom`: their bounding box, none when there are fewer than `at_least`.
std::optional<Box> find_colour(const test_support::ScreenImage& image, Rgb colour, int tolerance,
                               int top, int at_least, int bottom = -1);

// The window's title bar and tab strip lie above this line; the cards, the
// editor and the picture below it.
inline constexpr int kBelowTabs = 34;
// The fill of primary buttons and of switches that are on (the theme's
// colour).
inline constexpr Rgb kPrimary{0x5b, 0x62, 0xe8};
// The frame of the test servers' picture.
inline constexpr Rgb kMagenta{255, 0, 255};

// The primary button of the card or editor in the window: the top-most
// button-sized thing in the primary colour (a card's button is its only
// one; switches that are on are smaller).
std::optional<Box> primary_button(const test_support::ScreenImage& window);

// The window's copy of the server's screen: where the magenta frame stands
// tells where the picture is and how it is scaled; the share of points of
// the server's screen that the window shows in their colour (scaling and
// lossy codecs blur the edges of the blocks; the program's own pointer and
// toolbar may cover a little).
double shown_share(const test_support::ScreenImage& server,
                   const test_support::ScreenImage& window);

// The program on a display of its own, and what a person does with it.
class Person {
  public:
    struct Options {
        // For the program's X server (xvfb-run's -s).
        std::string server_args = "-screen 0 1280x800x24";
        // Where `keep_screen` writes its pictures; none when empty.
        std::string screenshots;
        // The program's log filter (empty: the program's tests' own).
        std::string log;
    };
    Person(const std::string& program, const TempFolder& dir, std::vector<std::string> env,
           Options options);

    bool start();
    bool run(const std::string& command) const;
    void keys(const std::string& names) const;
    void type(const std::string& text) const;
    void click(int x, int y) const;
    void move(int x, int y) const;
    std::optional<test_support::ScreenImage> screen() const { return program_.capture(); }

    // The window as it is now, kept as a picture for a person to look at
    // (next to the other screenshots of the build).
    void keep_screen(const std::string& name) const;

    // The primary button of a card other than `not_this`, once one is up.
    std::optional<Box> wait_for_card(std::optional<Box> not_this = std::nullopt) const;
    // Types the address into the search field and opens it.
    void open_address(const std::string& address) const;
    // Answers the sign-in card (the account typed only when given); its
    // primary button, none when no card came up.
    std::optional<Box> sign_in(const std::string& account, const std::string& password) const;
    // Then accepts the certificate card that follows it.
    bool accept_certificate(const Box& sign_in_button, const std::string& screenshot = {}) const;
    bool sign_in_and_accept_certificate(const std::string& account, const std::string& password,
                                        const std::string& screenshot = {}) const;
    // Until the window shows the server's screen (bounded).
    bool shows(const std::string& server_display, double* last_share = nullptr) const;

    RunningProgram& program() { return program_; }
    const std::filesystem::path& home() const { return home_; }
    std::string err() const { return program_.err(); }

  private:
    std::filesystem::path home_;
    std::string screenshots_;
    RunningProgram program_;
    std::string window_;
};

}  // namespace vellicast::testing

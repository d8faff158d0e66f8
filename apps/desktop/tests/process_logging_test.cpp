/*
 * Checks how Qt messages and uncaught exceptions become log records, and how an adapter's details
 * decide the renderer and the window-failure text. The log tests install a process-wide handler,
 * provoke an event, then look for the record it should leave; the terminate case does so in a
 * child process, since the handler ends it. The GPU tests build adapters and probe results by
 * hand, so their answers do not depend on the graphics hardware of the machine.
 */
#include "logging/capture.hpp"

#include "app/process_logging.hpp"

#include <QLoggingCategory>
#include <QtGlobal>

#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "picture/gpu_probe.hpp"

namespace vellicast {
namespace {

TEST(QtMessages, GoIntoTheFacade) {
    // The handler has to be in place before the first message, and the capture has to exist before
    // it too, or the records below would not be found.
    process_logging::install_qt_handler();
    logging::testing::Capture capture;
    qWarning("the platform said %d things", 3);
    qCritical() << "a critical one";
    static const QLoggingCategory category("qt.qpa.test");
    qCInfo(category) << "with a category";
    // Null brings back Qt's default handler. This comes before the assertions because a failed
    // ASSERT_TRUE returns from the test, which would leave the handler installed for later tests.
    qInstallMessageHandler(nullptr);

    auto warn = capture.find("qt", "the platform said 3 things");
    ASSERT_TRUE(warn);
    EXPECT_EQ(warn->level, logging::Level::Warn);
    auto critical = capture.find("qt", "a critical one");
    ASSERT_TRUE(critical);
    EXPECT_EQ(critical->level, logging::Level::Error);
    auto info = capture.find("qt", "with a category");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->level, logging::Level::Info);
    EXPECT_EQ(info->text_field("category"), "qt.qpa.test");
    // These two levels are asked for directly; a real qFatal would end the test process. Fatal
    // shares Error with critical.
    EXPECT_EQ(process_logging::level_for(QtDebugMsg), static_cast<int>(logging::Level::Debug));
    EXPECT_EQ(process_logging::level_for(QtFatalMsg), static_cast<int>(logging::Level::Error));
}

TEST(TerminateReport, TextAndThread) {
    // Outside a catch block there is no exception to read, so the fallback word is expected.
    EXPECT_EQ(process_logging::current_exception_text(), "panic") << "no exception at all";
    try {
        throw std::runtime_error("the frame was too large");
    } catch (...) {
        EXPECT_EQ(process_logging::current_exception_text(), "the frame was too large");
    }
    try {
        // An int carries no what(), so it gives the same fallback as no exception.
        throw 42;
    } catch (...) {
        EXPECT_EQ(process_logging::current_exception_text(), "panic");
    }
    // The renaming happens on a thread of its own, which leaves the test runner's thread name
    // alone. Linux allows 15 characters; "vellicast-rt" has 12.
    std::thread([] {
        ::pthread_setname_np(::pthread_self(), "vellicast-rt");
        EXPECT_EQ(process_logging::current_thread_name(), "vellicast-rt");
        ::pthread_setname_np(::pthread_self(), "");
        EXPECT_EQ(process_logging::current_thread_name(), "unnamed");
    }).join();
}

TEST(TerminateReport, LogsBeforeTheDefaultReport) {
    // The handler ends the process: watch it in a child.
    EXPECT_DEATH(
        {
            process_logging::install_terminate_handler();
            std::thread([] {
                ::pthread_setname_np(::pthread_self(), "lan-discovery");
                // An exception that leaves a thread's function calls std::terminate on that
                // thread, so the report can still name it and quote the exception.
                throw std::logic_error("a bug");
            }).join();
        },
        "ERROR vellicast::panic: a bug thread=\"lan-discovery\"");
}

TEST(GpuAdapter, SoftwareAdapterGetsItsOwnMessage) {
    for (const char* name : {"llvmpipe (LLVM 15.0.6, 256 bits)", "softpipe", "Software Rasterizer",
                             "SwiftShader Device"}) {
        EXPECT_TRUE(gpu_probe::is_software_renderer(name)) << name;
    }
    for (const char* name : {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)",
                             "AMD Radeon RX 6600 (navi23)", "NVIDIA GeForce RTX 3060/PCIe/SSE2"}) {
        EXPECT_FALSE(gpu_probe::is_software_renderer(name)) << name;
    }
    // Both calls pass "no context", but the software adapter's message leaves it out and names the
    // adapter instead.
    const gpu_probe::Adapter cpu{"llvmpipe (LLVM 15.0.6, 256 bits)", "OpenGL", "Cpu"};
    EXPECT_EQ(gpu_probe::window_failure(cpu, "no context"),
              "Vellicast needs a hardware graphics adapter. This computer offers only the "
              "software one (llvmpipe (LLVM 15.0.6, 256 bits)).");
    const gpu_probe::Adapter gpu{"AMD Radeon RX 6600", "OpenGL", "Gpu"};
    EXPECT_EQ(gpu_probe::window_failure(gpu, "no context"),
              "the window could not be built: no context");
}

TEST(GpuAdapter, TheRendererFollowsTheAdapterUnlessTheSwitchForcesOne) {
    using gpu_probe::Renderer;
    const runtime::Result<gpu_probe::Adapter, std::string> llvmpipe =
        gpu_probe::Adapter{"llvmpipe (LLVM 15.0.6, 256 bits)", "OpenGL", "Cpu"};
    const runtime::Result<gpu_probe::Adapter, std::string> radeon =
        gpu_probe::Adapter{"AMD Radeon RX 6600", "OpenGL", "Gpu"};
    const runtime::Result<gpu_probe::Adapter, std::string> none = runtime::Err{
        std::string("no GPU adapter is available: no OpenGL context could be created")};
    struct Case {
        const char* name;
        // A reference, so the three results above must outlive the table.
        const runtime::Result<gpu_probe::Adapter, std::string>& probed;
        // Null means the switch is not set; an empty string must behave the same way.
        const char* forced;
        Renderer renderer;
        const char* reason;
        // True where the switch had a value that was not understood: "vulkan" on the Radeon still
        // gives OpenGL for "hardware adapter", and ignored_switch is filled.
        bool ignored;
    };
    const Case cases[] = {
        {"a hardware GPU keeps OpenGL", radeon, nullptr, Renderer::OpenGl, "hardware adapter",
         false},
        {"a rasteriser draws in software", llvmpipe, nullptr, Renderer::Software,
         "software adapter", false},
        {"no GPU at all draws in software", none, nullptr, Renderer::Software, "no usable GPU",
         false},
        {"forced software on a GPU", radeon, "software", Renderer::Software, "forced", false},
        {"forced OpenGL on a rasteriser", llvmpipe, "opengl", Renderer::OpenGl, "forced", false},
        {"an empty switch is unset", llvmpipe, "", Renderer::Software, "software adapter", false},
        {"an unknown value is ignored", radeon, "vulkan", Renderer::OpenGl, "hardware adapter",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const gpu_probe::RendererChoice choice = gpu_probe::choose_renderer(c.probed, c.forced);
        EXPECT_EQ(choice.renderer, c.renderer);
        EXPECT_EQ(choice.reason, c.reason);
        EXPECT_EQ(choice.ignored_switch.has_value(), c.ignored);
    }
}

}  // namespace
}  // namespace vellicast

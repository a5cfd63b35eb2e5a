// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/renderer_choice.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tonavirk {

namespace {

// The variables that decide, or that the user may have set to decide for us.
constexpr const char* consulted[] = {"GSK_RENDERER", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE",
                                     "LIBGL_ALWAYS_SOFTWARE", "GDK_BACKEND"};

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// As Mesa reads its boolean variables.
bool isTrue(const std::map<std::string, std::string>& environment, const char* name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return false;
    const std::string value = lowered(found->second);
    return value == "1" || value == "true" || value == "y" || value == "yes";
}

template <typename Function>
Function symbol(void* library, const char* name) {
    return reinterpret_cast<Function>(::dlsym(library, name));
}

// In the child: the renderer string of EGL's display on `platform` (native display
// `native`), or empty.
std::string askEgl(EGLenum platform, void* native) {
    void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl) return {};
    // EGL 1.5's name, else the extension's (the same call).
    auto getDisplay = symbol<PFNEGLGETPLATFORMDISPLAYPROC>(egl, "eglGetPlatformDisplay");
    if (!getDisplay) {
        if (const auto getProc = symbol<PFNEGLGETPROCADDRESSPROC>(egl, "eglGetProcAddress")) {
            getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYPROC>(getProc("eglGetPlatformDisplayEXT"));
        }
    }
    const auto initialize = symbol<PFNEGLINITIALIZEPROC>(egl, "eglInitialize");
    const auto bindApi = symbol<PFNEGLBINDAPIPROC>(egl, "eglBindAPI");
    const auto chooseConfig = symbol<PFNEGLCHOOSECONFIGPROC>(egl, "eglChooseConfig");
    const auto createContext = symbol<PFNEGLCREATECONTEXTPROC>(egl, "eglCreateContext");
    const auto createPbuffer = symbol<PFNEGLCREATEPBUFFERSURFACEPROC>(egl, "eglCreatePbufferSurface");
    const auto makeCurrent = symbol<PFNEGLMAKECURRENTPROC>(egl, "eglMakeCurrent");
    const auto getProcAddress = symbol<PFNEGLGETPROCADDRESSPROC>(egl, "eglGetProcAddress");
    if (!getDisplay || !initialize || !bindApi || !chooseConfig || !createContext || !createPbuffer || !makeCurrent ||
        !getProcAddress) {
        return {};
    }

    const EGLDisplay display = getDisplay(platform, native, nullptr);
    EGLint major = 0, minor = 0;
    if (display == EGL_NO_DISPLAY || !initialize(display, &major, &minor)) return {};
    // Mesa names its driver without a context, which saves half the probe's time
    // ("swrast" for llvmpipe and softpipe).
    using DriverName = const char* (*)(EGLDisplay);
    if (const auto driverName = reinterpret_cast<DriverName>(getProcAddress("eglGetDisplayDriverName"))) {
        if (const char* name = driverName(display); name && *name) return name;
    }
    if (!bindApi(EGL_OPENGL_ES_API)) return {};
    const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_SURFACE_TYPE, EGL_PBUFFER_BIT,
                                       EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (!chooseConfig(display, configAttributes, &config, 1, &count) || count < 1) return {};
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    const EGLContext context = createContext(display, config, EGL_NO_CONTEXT, contextAttributes);
    if (context == EGL_NO_CONTEXT) return {};
    const EGLint surfaceAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    const EGLSurface surface = createPbuffer(display, config, surfaceAttributes);
    if (surface == EGL_NO_SURFACE || !makeCurrent(display, surface, surface, context)) return {};

    auto getString = reinterpret_cast<const GLubyte*(GL_APIENTRY*)(GLenum)>(getProcAddress("glGetString"));
    if (!getString) {
        if (void* gles = ::dlopen("libGLESv2.so.2", RTLD_NOW | RTLD_LOCAL)) {
            getString = symbol<const GLubyte*(GL_APIENTRY*)(GLenum)>(gles, "glGetString");
        }
    }
    if (!getString) return {};
    const GLubyte* renderer = getString(GL_RENDERER);
    return renderer ? std::string(reinterpret_cast<const char*>(renderer)) : std::string();
}

// In the child: GTK's first backend that connects, asked as GTK will draw on it. A
// Wayland session is asked over Wayland, never through an X11 client (which would
// start an on-demand Xwayland and ask X11's GL instead).
std::string askBackends(const std::vector<DisplayBackend>& backends) {
    for (const DisplayBackend backend : backends) {
        if (backend == DisplayBackend::wayland) {
            // WAYLAND_SOCKET is the parent's one connection: never taken here.
            if (std::getenv("WAYLAND_SOCKET")) return {};
            if (wl_display* display = wl_display_connect(nullptr)) return askEgl(EGL_PLATFORM_WAYLAND_KHR, display);
        } else {
            const char* x11 = std::getenv("DISPLAY");
            // EGL opens the display named by DISPLAY itself.
            if (x11 && *x11) return askEgl(EGL_PLATFORM_X11_KHR, nullptr);
        }
    }
    return {};
}

}  // namespace

std::vector<DisplayBackend> displayBackends(const std::map<std::string, std::string>& environment) {
    // GTK 4 tries Wayland, then X11, unless GDK_BACKEND names others (a list, "*" for any).
    const auto chosen = environment.find("GDK_BACKEND");
    const std::string list = chosen == environment.end() ? "*" : lowered(chosen->second);
    std::vector<DisplayBackend> backends;
    const auto add = [&](DisplayBackend backend) {
        if (std::find(backends.begin(), backends.end(), backend) == backends.end()) backends.push_back(backend);
    };
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, end - start);
        if (name == "*") {
            add(DisplayBackend::wayland);
            add(DisplayBackend::x11);
        } else if (name == "wayland") {
            add(DisplayBackend::wayland);
        } else if (name == "x11") {
            add(DisplayBackend::x11);
        }
        start = end + 1;
    }
    return backends;
}

bool isSoftwareRenderer(std::string_view glRenderer) {
    const std::string name = lowered(glRenderer);
    for (const char* software : {"llvmpipe", "softpipe", "swrast", "software rasterizer"}) {
        if (name.find(software) != std::string::npos) return true;
    }
    return false;
}

EnvironmentSettings chooseRenderer(std::string_view glRenderer, const std::map<std::string, std::string>& environment) {
    if (!isSoftwareRenderer(glRenderer) && !isTrue(environment, "LIBGL_ALWAYS_SOFTWARE")) return {};
    EnvironmentSettings settings;
    if (!environment.contains("GSK_RENDERER")) settings.emplace_back("GSK_RENDERER", "cairo");
    if (!environment.contains("WEBKIT_DISABLE_COMPOSITING_MODE") &&
        !environment.contains("WEBKIT_FORCE_COMPOSITING_MODE")) {
        settings.emplace_back("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    }
    return settings;
}

bool drawsFramesOnProcessor(const std::map<std::string, std::string>& environment) {
    const auto gsk = environment.find("GSK_RENDERER");
    return (gsk != environment.end() && lowered(gsk->second) == "cairo") ||
           isTrue(environment, "WEBKIT_DISABLE_COMPOSITING_MODE");
}

std::string probeGlRenderer(std::chrono::milliseconds patience, const std::vector<DisplayBackend>& backends) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return {};
    }
    if (child == 0) {
        ::close(ends[0]);
        const std::string renderer = askBackends(backends);
        if (!renderer.empty()) {
            [[maybe_unused]] const ssize_t n = ::write(ends[1], renderer.data(), renderer.size());
        }
        ::_exit(0);  // no atexit handlers, no driver teardown
    }
    ::close(ends[1]);

    std::string renderer;
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{ends[0], POLLIN, 0};
        const int n = left.count() > 0 ? ::poll(&ready, 1, static_cast<int>(left.count())) : 0;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            renderer.clear();  // too slow to trust what came so far
            ::kill(child, SIGKILL);
            break;
        }
        char chunk[256];
        const ssize_t got = ::read(ends[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (renderer.size() < 4096) renderer.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return renderer;
}

void chooseRendererForThisComputer() {
    std::map<std::string, std::string> environment;
    for (const char* name : consulted) {
        if (const char* value = std::getenv(name)) environment.emplace(name, value);
    }
    // Nothing left to choose, or already known: no probe.
    EnvironmentSettings settings = chooseRenderer({}, environment);
    const bool userChoseBoth =
        environment.contains("GSK_RENDERER") && (environment.contains("WEBKIT_DISABLE_COMPOSITING_MODE") ||
                                                 environment.contains("WEBKIT_FORCE_COMPOSITING_MODE"));
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const bool display = (x11 && *x11) || (wayland && *wayland);
    if (settings.empty() && !userChoseBoth && display) {
        const auto backends = displayBackends(environment);
        std::string renderer = probeGlRenderer(std::chrono::seconds(3), backends);
        // A display server that has only just started may refuse the first connection.
        if (renderer.empty()) renderer = probeGlRenderer(std::chrono::seconds(3), backends);
        settings = chooseRenderer(renderer, environment);
    }
    for (const auto& [name, value] : settings) {
        ::setenv(name.c_str(), value.c_str(), 0);
        environment[name] = value;
    }
    if (drawsFramesOnProcessor(environment)) {
        // A frame's whole-window buffers (megabytes each) otherwise come fresh from the
        // kernel, page by page and zeroed, several times a frame: keep them in the heap.
        ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
        ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
    }
}

}  // namespace tonavirk

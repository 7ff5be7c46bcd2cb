// A D-Bus session bus of the test's own and a stand-in service on it, so that a test of a desktop
// service never reaches the user's desktop. For tests that link GIO.
#pragma once

#include "testutil.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace sessionbus {

inline bool daemonInstalled() { return access("/usr/bin/dbus-daemon", X_OK) == 0; }

// Starts dbus-daemon on a socket in folder and points DBUS_SESSION_BUS_ADDRESS at it; *pid is its
// process, for stop(). False when its socket did not appear within 5 s.
inline bool start(const std::string& folder, pid_t* pid) {
  std::string sock = folder + "/bus";
  *pid = fork();
  if (*pid == 0) {
    int nul = open("/dev/null", O_RDWR);
    dup2(nul, 0);
    dup2(nul, 1);
    dup2(nul, 2);
    std::string address = "--address=unix:path=" + sock;
    execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", address.c_str(), nullptr);
    _exit(127);
  }
  if (!waitUntil(std::chrono::seconds(5), [&] { return access(sock.c_str(), F_OK) == 0; })) return false;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock).c_str(), 1);
  return true;
}

inline void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A stand-in for a desktop service on the bus that start() made: the first interface of its
// introspection at objectPath, each method call handed to onCall with data on a thread of its own;
// it answers only once it owns busName, as the real service does.
struct service {
  GMainContext* ctx = nullptr;
  GDBusConnection* conn = nullptr;
  std::thread loop;
  std::atomic<bool> stopping{false};
  GDBusInterfaceVTable vt{};  // registered by address: it lives as long as the service

  service() = default;
  service(const service&) = delete;
  service& operator=(const service&) = delete;
  ~service() { stop(); }

  bool start(const char* introspection, const char* objectPath, const char* busName,
             GDBusInterfaceMethodCallFunc onCall, void* data) {
    GError* err = nullptr;
    conn = g_dbus_connection_new_for_address_sync(
        getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) return false;
    ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    vt = {onCall, nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(conn, objectPath, node->interfaces[0], &vt, data, nullptr, &err);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx);
    if (!id) return false;
    GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", busName, 0u), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &err);
    if (!r) return false;
    g_variant_unref(r);
    loop = std::thread([this] {
      while (!stopping) g_main_context_iteration(ctx, TRUE);
    });
    return true;
  }

  void stop() {
    if (!conn) return;
    stopping = true;
    if (ctx) g_main_context_wakeup(ctx);
    if (loop.joinable()) loop.join();
    g_object_unref(conn);
    conn = nullptr;
    if (ctx) g_main_context_unref(ctx);
    ctx = nullptr;
  }
};

}  // namespace sessionbus

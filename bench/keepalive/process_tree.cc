/*
 * Finds the direct children of the calling process by walking /proc, and sorts their pids into
 * sets by name. The CPU total repeats that walk and adds each child's own times to what getrusage
 * reports. Memory is read separately, one pid at a time. Nothing is cached, so a process may end
 * between being listed and being read.
 */
#include "bench/keepalive/process_tree.h"

#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace k27::bench::keepalive {

Children ListChildren() {
  Children children;
  const int self = getpid();
  GDir* proc = g_dir_open("/proc", 0, nullptr);
  while (const char* entry = g_dir_read_name(proc)) {
    if (entry[0] < '0' || entry[0] > '9') continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", entry);
    char* text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr)) continue;
    const char* open = strchr(text, '(');
    // The name may itself hold spaces or parentheses, so it ends at the last ')': in "12 (a) b) S
    // 7" the name is "a) b".
    const char* close = strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (open != nullptr && close != nullptr && sscanf(close + 2, "%c %d", &state, &parent) == 2 &&
        parent == self && state != 'Z') {
      std::string name(open + 1, close);
      const int pid = atoi(entry);
      // Tests for a prefix. The kernel cuts names to 15 characters, so the full "WebKitWebProcess"
      // would not match.
      if (name.rfind("WebKitWebProces", 0) == 0) {
        children.web.insert(pid);
      } else if (name.rfind("WebKitNetworkPr", 0) == 0) {
        children.network.insert(pid);
      } else {
        children.other.insert(pid);
      }
    }
    g_free(text);
  }
  g_dir_close(proc);
  return children;
}

namespace {

// The user and system CPU time of a running process, from /proc/PID/stat.
double ProcessCpuMs(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  char* text = nullptr;
  // A child that ended since the listing adds 0.
  if (!g_file_get_contents(path, &text, nullptr, nullptr)) return 0;
  double ms = 0;
  if (const char* close = strrchr(text, ')')) {
    unsigned long utime = 0, stime = 0;
    // After ") ": state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
    if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) ==
        2) {
      // The times are in clock ticks: 150 + 50 ticks at 100 per second give 2000 ms.
      ms = (utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
    }
  }
  g_free(text);
  return ms;
}

}  // namespace

double RusageMs(int who) {
  rusage usage;
  getrusage(who, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

double TreeCpuMs() {
  double ms = RusageMs(RUSAGE_SELF) + RusageMs(RUSAGE_CHILDREN);
  const Children children = ListChildren();
  for (const auto* set : {&children.web, &children.network, &children.other}) {
    for (int pid : *set) ms += ProcessCpuMs(pid);
  }
  return ms;
}

nlohmann::json Memory(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
  char* text = nullptr;
  if (!g_file_get_contents(path, &text, nullptr, nullptr)) return nullptr;
  nlohmann::json memory = nlohmann::json::object();
  for (const char* key : {"Rss:", "Pss:"}) {
    // Both keys are four characters long, so the number follows at + 4; atol skips the padding and
    // stops before the unit.
    if (const char* at = strstr(text, key))
      memory[std::string(key, strlen(key) - 1)] = atol(at + 4);
  }
  g_free(text);
  return memory;
}

nlohmann::json PidList(const std::set<int>& pids) {
  return nlohmann::json(std::vector<int>(pids.begin(), pids.end()));
}

}  // namespace k27::bench::keepalive

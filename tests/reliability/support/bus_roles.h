// The client processes of the reliability tests, each the test binary
// itself in a role (see RunTestsOrRole),
// driven by its arguments ("key=value") and its stdin, and reporting on its
// stdout, one line per event:
//
// publisher connection= index= topic= count= mode=retry|once|endless
//   Registers on `topic` ("registered"). retry and once: waits for stdin to
//   close, pushes `count` bundles (retry: a bundle refused because a queue
//   is full is pushed again until taken; once: pushed once, taken or not),
//   then its end marker until taken, and reports "accepted <digests>
//   refused <n> end <code>" (n: refusals of the bundles, each retry
//   counted). endless: pushes at once ("pushing" after the first), until
//   stdin closes (then reports like the others) or a push fails, which it
//   reports as "push <code> <text>", followed by "register <code> <text>"
//   and "unregister <code> <text>" of one more attempt each. Then
//   unregisters and exits with 0.
//
// subscriber connection= name= topics=t,... publishers=t,... [ends=N]
//            [delay_us=D] [end=stdin|unregister|exit]
//   Registers for `topics` ("subscribed") and delivers on a runner, checking
//   each bundle's topic against `publishers` (the topic of each publisher
//   index); "first" after the first delivery, "complete" once N end markers
//   came, "runner ended" when its runner lets it go. end=stdin: once stdin
//   closes, "unregistered <code> <ms> <text>" and "report <digests> wrong=<n>".
//   end=unregister: the same right after the first delivery. end=exit:
//   returns from main after the first delivery, leaving the runner to exit.
//
// waiter connection= topic=
//   Registers, prints "waiting" and blocks in a Wait on its own thread, then
//   reports "wait <code> <text>".
//
// idle connection= topics=t,...
//   Registers for `topics` ("subscribed") and never takes a delivery; exits
//   without unregistering once stdin closes.
//
// exchange connection= topic= count=
//   Pushes `count` bundles to a subscriber of its own and takes them with
//   Wait, checking each; reports "served <count>".
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"

namespace reliability {

const std::map<std::string, testing_support::TestRole>& BusRoles();

// "key=value" arguments of a role.
std::vector<std::string> RoleArgs(const std::map<std::string, std::string>& values);

// Reads a role's lines until one starts with `prefix` and returns it; empty
// if none comes within `timeout`.
std::string LineStartingWith(testing_support::ChildProcess& child, const std::string& prefix,
                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace reliability

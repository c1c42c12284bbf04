#pragma once
// The port right is as good as root: CAP_SYS_RAWIO lets a program reach every port of
// the machine. A program asks for the card's ports once and then gives up every
// capability, so nothing it runs afterwards (Qt's plugins, files the operator names,
// the commands it starts) holds any right beyond the card's own I/O bitmap, which
// belongs to the thread and is not a capability.

#include <string>

namespace card {

// Drops every capability: the bounding set (where the process may, that is with
// CAP_SETPCAP), the ambient and inheritable sets, then the permitted and effective
// sets. The uid stays as it is. Returns an empty string, or what failed.
std::string DropAllCapabilities();

// Drops CAP_SYS_RAWIO alone, in the same way (the test programs: the refusal path is
// what runs, even as root on a machine whose kernel would grant the ports).
std::string DropPortCapability();

// For a program that faces the network: from root, to the user and group given
// (supplementary groups cleared, every capability gone with the ids, the bounding
// set too); from any other user, every capability dropped. Then no_new_privs, so
// nothing it runs can gain any again. Only while the process has a single thread
// (the ids and capabilities of threads that already run would be left as they are).
// Returns an empty string, or what failed.
std::string BecomeUnprivileged(unsigned uid, unsigned gid);

// The number of threads of this process, from /proc.
int ThreadCount();

// True when CAP_SYS_RAWIO is in none of the process's sets, nor (for root, who would
// regain it at the next exec) in its bounding set.
bool HoldsNoPortCapability();

}  // namespace card

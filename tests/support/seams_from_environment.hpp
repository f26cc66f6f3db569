#pragma once
// The test seams, read from the environment. zorvelle-engine-test installs them before it
// starts; in-process tests that set the variables install them too.
//
// ZORVELLE_TEST_HOSTS="name=ip,ip;other=ip>ip": what a name resolves to. With ">", the
//   first lookup gets the list before it and every later lookup the list after it. An
//   empty list is a name that does not exist.
// ZORVELLE_TEST_DIAL="ip:port=127.0.0.1:port;[v6]:port=...": the loopback address dialled
//   in place of an address. Targets that are not loopback addresses are ignored.
// (Both are read at each lookup and dial, so a test may change them as it goes.)
// ZORVELLE_TEST_EXTRA_CA_FILE: a PEM file of one more trusted certificate authority.
// ZORVELLE_TEST_CATALOG_KEY: the catalog's verifying key in place of the built-in one
//   (empty: none).
// ZORVELLE_TEST_REGISTRY_KEY: the app registry's verifying key in place of the built-in
//   one (empty: none).
// ZORVELLE_TEST_GATEWAY_PORT: the connected-apps gateway's listening port.
// ZORVELLE_TEST_RUNTIME_PORT: the local runtime's port, where the engine starts and reaches it.
// ZORVELLE_TEST_RELEASE_SERVER: "https://127.0.0.1:port" serving the catalog and the
//   runtime's release archive.
// ZORVELLE_TEST_DOWNLOAD_STALL_MS: how long the runtime download may go without a byte.
// ZORVELLE_TEST_BACKUP_STALL_MS: how long a cloud-backup upload may go without progress.
// ZORVELLE_TEST_PACK_MANIFEST: a pack manifest file read in place of the built-in one.
// ZORVELLE_TEST_AIRDOCK_TICK_MS: the Airdock scheduler's tick.
// ZORVELLE_TEST_AIRDOCK_HOLD=1: no Airdock scheduler; queued flights stay queued.
// ZORVELLE_TEST_MEMORY_SETTLE_MS: how long a changed memory.md must stay as it is before the
//   memory store takes it in or writes over it.
// ZORVELLE_TEST_MCP_LINE_GATE=<folder>: an MCP server's stdout line of 1 MiB or more, before
//   it is read into a message, opens the FIFO <folder>/entered for writing and closes it, then
//   waits until the FIFO <folder>/release has been opened and closed by its writer.

namespace test_support {

inline constexpr const char* kHostsVariable = "ZORVELLE_TEST_HOSTS";
inline constexpr const char* kDialVariable = "ZORVELLE_TEST_DIAL";

// Installs every seam whose variable is set; the name and dial seams always.
void install_test_seams_from_environment();

// Removes the name and dial seams again.
void remove_name_seams();

}  // namespace test_support

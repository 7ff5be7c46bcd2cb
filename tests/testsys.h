// What the fixtures and tests ask of the system itself: temporary folders, the client side of a
// TCP connection, file times, processes and mounts. One twin per platform (testsys_linux.cpp,
// testsys_windows.cpp), so that a test reads the same on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

std::string makeTempDir();

// Whether the phone's address (kPhoneAddr) can be bound here.
bool phoneAddrAvailable();
// A connection to the test server from the laptop (127.0.0.1) or from the phone address.
int connectTo(int port, bool phone = false);
// A connection to the test server (127.0.0.1) from the local address from (another 127.x.y.z).
int connectFrom(int port, const std::string& from);
bool sendRaw(int fd, const std::string& data);
// True when the peer closed the connection within timeoutMs (reading nothing more).
bool closedByPeer(int fd, int timeoutMs = 3000);
// Up to n bytes once fd is readable within timeoutMs: the count, 0 at the end, -1 on failure or
// at the timeout.
int64_t receiveWithin(int fd, char* buf, size_t n, int timeoutMs);
// Says that nothing more will be sent; the answer can still be read.
bool endSending(int fd);
// Asks for a receive buffer of bytes, so that a client that stops reading fills it soon.
void setReceiveBuffer(int fd, int bytes);
// The bytes given to socket fd that it has not sent yet; -1 where the system does not tell.
int64_t bytesNotYetSent(int fd);
// The segments with data that socket fd has received; -1 where the system does not tell.
int64_t dataSegmentsReceived(int fd);
void closeConnection(int fd);
// A listener on 127.0.0.1 that never accepts; its port in *port. -1 when none could be made.
int silentListener(int* port);
// A listener on port of every address that never answers, as a stranger holding the program's port
// would be; -1 when the port is taken.
int holdPort(int port);

// The threads this process runs now.
int threadsInProcess();

// Holds the program to the first of the processors it may run on (Linux: the calling thread,
// which is where a processor set lives there; Windows: the process) until releaseProcessors gives
// back what it had; false where the system refused.
bool holdToOneProcessor();
void releaseProcessors();
// The files, sockets and other handles this process holds open now.
int handlesInProcess();

// Sets the last-modified time of the file at path, in nanoseconds since the Unix epoch (as precise
// as the file system keeps it).
bool setModifiedNs(const std::string& path, int64_t ns);

// Puts a fresh file system of its own (tmpfs options such as "size=64m,nr_inodes=64") on the
// folder dir, visible to this process alone; false with the reason where that cannot be had.
bool mountSmallDisk(const std::string& dir, const std::string& options, std::string* why);
void unmountSmallDisk(const std::string& dir);

// Whether the system keeps named pipes (FIFOs) in its folders: Windows keeps its pipes apart.
bool fifosInFolders();
// A named pipe (FIFO) at path, where the system has them in its folders; false elsewhere.
bool makeFifo(const std::string& path);
// Opens and closes the FIFO's writing end without waiting, so that a reader stuck on it goes on.
void releaseFifo(const std::string& path);

// Runs cmd through the system's command interpreter: its exit status, or -1 when it did not end
// by itself.
int runCommand(const std::string& cmd);

// Sets (or, with value null, removes) an environment variable of this process, where the
// program's own reads see it.
void setEnv(const std::string& name, const char* value);

// Whether a folder's permission bits keep this process from writing into it: not for root, and
// not on Windows, whose read-only mark on a folder stops nobody.
bool folderModesBind();

// What a case needs of the system beyond the program's own code; where one is false, the cases
// that need it skip, each saying why.
// Files keep the POSIX permission bits they are given (0600, 0644): Windows keeps only whether the
// owner may write.
bool filesKeepModes();
// Symbolic links can be made: Wine cannot make them.
bool linksCanBeMade();
// A folder deleted while a watch is on it goes at once: Wine keeps it, undeleted, while the watch
// holds it.
bool watchedFolderGoes();
// A tree's watch hears changes in its subfolders: Wine's subtree watch reports only the entries of
// the top folder (a real Windows reports the whole tree, as the subtree flag documents).
bool subtreeChangesHeard();
// The Linux programs that some cases check the program's output with can run: zbarimg to read
// images back, and curl, wget and aria2c as download clients.
bool linuxProgramsRun();
// TZ takes POSIX time zone strings ("EST5", "<+0530>-5:30"): Windows takes the local time zone
// from its own settings.
bool posixTimeZones();

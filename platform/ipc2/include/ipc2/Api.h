#ifndef IPC2_API_H
#define IPC2_API_H

// Marks what the ipc2 shared library exports; everything else is hidden.
#define IPC2_API __attribute__((visibility("default")))

#endif  // IPC2_API_H

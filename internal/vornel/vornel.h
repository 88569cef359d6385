#ifndef VORNEL_VORNEL_H_
#define VORNEL_VORNEL_H_

// What the client's entry point uses of the library.

#include "vornel/demo.h"        // RunClientPipelineDemo
#include "vornel/error.h"       // Error, ErrnoError
#include "vornel/output.h"      // Print
#include "vornel/tcp_client.h"  // ParseEncryptionMode, RunTCPClient

#endif  // VORNEL_VORNEL_H_

// The server socket unit in one include: socket objects, listener and accept thread,
// worker thread base and the server socket component.
#pragma once

#include "server/net/client_thread.h"
#include "server/net/first_request.h"
#include "server/net/listener.h"
#include "server/net/server_socket.h"
#include "server/net/socket_types.h"
#include "server/net/win_socket.h"

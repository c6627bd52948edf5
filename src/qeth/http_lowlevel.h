// The HTTP/1.1 message layer on buffered TCP streams: one header per side
// of the proxy, gathered here.
#pragma once

#include "qeth/http_lowlevel/browser.h"
#include "qeth/http_lowlevel/game_server_side.h"

// The losses of a session's writes told on the next page answered to it: the
// red box that says what the database owners gave up (database/lost_writes.h).
//
// Thread-safety: safe for concurrent use, as LostWrites::take is.
#pragma once

#include "database/lost_writes.h"
#include "qeth/http_message.h"

namespace trevalo {

// The response with the session's untold losses in one red box, when it is
// a page (a 200 HTML answer) and something was lost; other answers are left
// as they are and the losses wait for the next page. Null lost: nothing.
void tellLostWrites(LostWrites* lost, Response& response);

}  // namespace trevalo

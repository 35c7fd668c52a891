// The page served at "/": a text box, the voices, the request's options, and
// speech played while it is produced. Made from tools/server/page/index.html.
#pragma once

extern const char* const SPEECH_PAGE;

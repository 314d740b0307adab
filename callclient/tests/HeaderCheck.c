/* Hosts written in C include the public header as it is; compiling it here
 * runs its record layout checks under a C compiler too. */
#include "morvandel/Morvandel.h"

int32_t morvandel_header_check_event_size(int32_t eventId) {
    switch (eventId) {
        case LE_LoginSuccess:
            return (int32_t)sizeof(TLoginInfo);
        case LE_WaitLocalAnswer:
            return (int32_t)sizeof(TCallInfo);
        case CE_ChatMessage:
            return (int32_t)sizeof(TChatMessageInfo);
        default:
            return 0;
    }
}

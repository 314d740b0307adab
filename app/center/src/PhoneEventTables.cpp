/*
 * Maps the reason codes of ended call-outs, failed logins and logouts to fixed tone and text
 * numbers through stateless switch tables.
 */
#include "PhoneEventTables.h"

namespace ombrix {

ToneAndText CalloutAbortReaction(std::int32_t reason) {
    switch (reason) {
        case 1:
            return {-1, 1071};
        case 2:
            return {6, 1072};
        case 3:
            return {6, 1073};
        case 4:
            return {8, 1074};
        case 5:
            return {2, 1075};
        case 14:
            return {10, 1082};
        case 15:
            // Reason 15 plays a tone but shows no text.
            return {11, 0};
        case 16:
            return {-1, 1078};
        case 17:
            return {-1, 1079};
        case 18:
            return {3, 1080};
        case 19:
            return {6, 1084};
        case 20:
            return {3, 1081};
        case 21:
            return {6, 1087};
        case 22:
            return {6, 1088};
        // Any unlisted reason yields neither tone nor text.
        default:
            return {-1, 0};
    }
}

ToneAndText WaitRemoteAnswerAbortReaction(std::int32_t reason) {
    switch (reason) {
        case 6:
            return {3, 1076};
        case 8:
            return {2, 1077};
        case 11:
            // Reason 11 is the one case here with neither tone nor text.
            return {-1, 0};
        case 20:
            return {6, 1081};
        default:
            // Unlike the call-out table, an unlisted reason here still gets a tone and a text.
            return {6, 1086};
    }
}

int LoginFailText(std::int32_t reason, bool reloginPending) {
    switch (reason) {
        case 1:
            return 1022;
        case 2:
            return 1023;
        case 3:
            return 1024;
        case 4:
            return 1026;
        case 5:
            // Only reason 5 depends on reloginPending: pending gives 0, otherwise a text.
            return reloginPending ? 0 : 1027;
        case 6:
            return 1023;
        case 21:
            return 1087;
        default:
            return 1025;
    }
}

int LogoutText(std::int32_t reason) {
    switch (reason) {
        case 13:
            return 1030;
        case 10:
        // Reasons 10, 11 and 12 all give 0.
        case 11:
        case 12:
            return 0;
        case 21:
            return 1087;
        default:
            return 1025;
    }
}

}  // namespace ombrix

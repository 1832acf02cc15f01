// The account service's answers: the common envelope under the statuses the
// client tells apart, and the records in it (the account with its plan and
// devices, the login token, the subscription link, a report's id, the
// update offer, and the plan's end as the diagnosis reads it).
#include <chrono>
#include <string>

#include "api/api.h"
#include "diag/diag.h"
#include "fuzz_util.h"

using namespace zk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body = fuzz::text(data, size);
    for (int status : {200, 401, 500}) {
        for (bool withToken : {false, true}) {
            json::Json out;
            api::CallResult r = api::readAnswer(status, body, withToken, &out);
            if (r.err) {
                (void)r.err.text();
                continue;
            }
            api::MeResp me = api::readMe(out);
            (void)json::dump(api::toJson(me));
            (void)json::str(out, "token");
            (void)json::str(out, "url");
            (void)json::integer(out, "id");
            (void)api::readLatest(out);
            if (me.Plan.ExpireAt) {
                if (auto end = diag::parseRFC3339(*me.Plan.ExpireAt)) {
                    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
                    (void)diag::planItem(diag::daysUntil(*end, now));
                }
            }
        }
    }
    return 0;
}

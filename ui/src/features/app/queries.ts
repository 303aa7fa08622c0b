// Queries of the application as a whole.
import { queryOptions } from "@tanstack/react-query";

import { appVersion } from "../../ipc/framework";
import { INF } from "../../query/client";
import { appKeys } from "./keys";

export const appVersionQuery = () => queryOptions({ queryKey: appKeys.appVersion(), queryFn: appVersion, staleTime: INF });

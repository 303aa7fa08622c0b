// Queries of personal-data settings.
import { queryOptions } from "@tanstack/react-query";

import { getPiiProfile } from "./api";
import { piiKeys } from "./keys";

export const piiProfileQuery = () => queryOptions({ queryKey: piiKeys.piiProfile(), queryFn: getPiiProfile });

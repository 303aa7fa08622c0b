// Queries of models: the catalogue, the speech models, the speaker model.
import { queryOptions } from "@tanstack/react-query";

import { getSpeakerModelStatus, getSpeechModels, listModels } from "./api";
import { modelKeys } from "./keys";

export const modelsQuery = (inOnboarding = false) =>
  queryOptions({
    queryKey: modelKeys.models(),
    queryFn: listModels,
    ...(inOnboarding ? { staleTime: 60000 } : {}),
  });

export const speechModelsQuery = () => queryOptions({ queryKey: modelKeys.speechModels(), queryFn: getSpeechModels });

export const speakerModelStatusQuery = () =>
  queryOptions({ queryKey: modelKeys.speakerModelStatus(), queryFn: getSpeakerModelStatus });

// Cache keys of models. Every key starts with "models", so invalidating `modelKeys.models()`
// refreshes the speech models and the speaker model's status too.
export const modelKeys = {
  models: () => ["models"] as const,
  speechModels: () => ["models", "speech"] as const,
  speakerModelStatus: () => ["models", "speaker-status"] as const,
};

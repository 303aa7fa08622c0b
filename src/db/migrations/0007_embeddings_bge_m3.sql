-- 0007_embeddings_bge_m3: the embedding model changes from 384 to 1024 dimensions. A vec0
-- column has a fixed size, so the table is created again empty, and the bookkeeping is cleared
-- so that the indexer encodes the whole library again. The full-text index is not touched.
DROP TABLE IF EXISTS vec_segments;

CREATE VIRTUAL TABLE vec_segments USING vec0(
  embedding float[1024]
);

DELETE FROM segment_embedding_meta;
DELETE FROM job_embedding_status;

INSERT INTO schema_version(version) VALUES (7);

DROP TABLE IF EXISTS file_metadata_entries;
DROP TABLE IF EXISTS file_metadata;

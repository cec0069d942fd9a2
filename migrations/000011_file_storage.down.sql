DROP TABLE IF EXISTS file_storage;

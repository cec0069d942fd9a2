DROP TABLE IF EXISTS upload_parts;

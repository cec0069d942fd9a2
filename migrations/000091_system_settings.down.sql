DROP TABLE IF EXISTS stored_images;
DROP TABLE IF EXISTS system_settings;
